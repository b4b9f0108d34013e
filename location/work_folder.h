// Making the work folder beside a bundle so that only this user controls it. The folder that holds
// the bundle may be open to other accounts (a shared folder with the sticky bit): a work folder
// someone else made there, or can write into, could swap a checked bundle before it is moved in.
#pragma once

#include "quorvelle/location/update_paths.h"

namespace quorvelle {

// Creates ".quorvelle-update" and the work folder with mode 700 where they are missing. Throws
// UpdateError "work_folder_unsafe" (detail: the folder and why) when either is not a folder, is
// owned by another user, or can be written by group or others; nothing is written then. Other
// file errors are thrown as they are.
void makeWorkFolder(const UpdatePaths& paths);

}  // namespace quorvelle
