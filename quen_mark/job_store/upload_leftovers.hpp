#pragma once
// What a process killed in the middle of writing a result image leaves behind: the atomic writer's
// temporary file "<32 lowercase hex>.tmp" in the job folder "images/<job id>". No row names it and
// nothing else removes it, and it keeps its job folder from ever being removed.

#include <filesystem>

namespace quen_mark {

// Removes every such file, looking only in the folders directly inside `images_root` that are named
// like a job id, and only at regular files (never links) named in the temporary form; then removes
// each of those job folders that is left empty. Best effort: what cannot be listed or removed is
// left as it is. The caller must hold the database write lock, under which every upload writes, so
// no live upload's file is taken.
void remove_upload_leftovers(const std::filesystem::path& images_root);

}  // namespace quen_mark
