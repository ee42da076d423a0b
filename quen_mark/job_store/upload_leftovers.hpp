#pragma once
// What a process killed in the middle of writing or removing a file leaves behind, which no row
// names and nothing else would ever remove:
// - the atomic writer's temporary file "<32 lowercase hex>.tmp" in a job folder "images/<job id>"
//   or in the references folder;
// - a result image "images/<job id>/<attempt id>.<png|jpg|webp>" moved into place by an upload
//   whose row update was never committed. It also keeps its job folder from ever being removed;
// - a result image removed on Windows while a client was downloading it, moved aside as
//   "images/<32 lowercase hex>.removed" to go when the download closed it.

#include <filesystem>
#include <string_view>

#include "quen_mark/job_store/db.hpp"

namespace quen_mark {

// The suffix of a removed result image's name while it waits aside for its last reader.
inline constexpr std::string_view REMOVED_SUFFIX = ".removed";

// Removes every such file under the state folder `root`: directly inside `images`, the removed
// form; in the folders directly inside `images` that are named like a job id, the temporary files
// and the result images other than the one that job's row names in `image_path`; directly inside
// `references`, the temporary files. Only regular files (never links) named in the writers' forms
// are taken; a job folder left empty goes too. Best effort: what cannot be listed or removed is
// left as it is. The caller must hold the database write lock (`db` is its transaction), under
// which every upload and submission writes, so no live write's file is taken and no row can come
// to name a removed picture.
void remove_upload_leftovers(const std::filesystem::path& root, Db& db);

}  // namespace quen_mark
