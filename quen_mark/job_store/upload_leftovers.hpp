#pragma once
// What a process killed in the middle of writing a result image leaves behind: the atomic writer's
// temporary file "<32 lowercase hex>.tmp" in the job folder "images/<job id>". No row names it and
// nothing else removes it, and it keeps its job folder from ever being removed. And a result image
// removed on Windows while a client was downloading it, moved aside as "images/<32 lowercase hex>.removed"
// to go when the download closed it, which a process ended in between leaves behind.

#include <filesystem>
#include <string_view>

namespace quen_mark {

// The suffix of a removed result image's name while it waits aside for its last reader.
inline constexpr std::string_view REMOVED_SUFFIX = ".removed";

// Removes every such file, looking only directly inside `images_root` (the removed form) and in its
// folders named like a job id (the temporary form), and only at regular files (never links); then removes
// each of those job folders that is left empty. Best effort: what cannot be listed or removed is
// left as it is. The caller must hold the database write lock, under which every upload writes, so
// no live upload's file is taken.
void remove_upload_leftovers(const std::filesystem::path& images_root);

}  // namespace quen_mark
