// The calls of the standard file-system library that reach the disk, named here for the layers
// above: outside platform/, code builds and takes apart paths with std::filesystem freely but
// touches the disk only through this header, platform/files.h or the other seams beside it. A port
// or a fault-injecting test then finds every disk access under one name, and the layer check
// (tests/layer_check.cmake) keeps it so.
//
// Same signatures and errors as the standard calls: the throwing forms throw
// std::filesystem::filesystem_error, the std::error_code forms set the code.
#pragma once

#include <filesystem>

namespace quorvelle::platform::disk {

using std::filesystem::absolute;
using std::filesystem::canonical;
using std::filesystem::copy;
using std::filesystem::copy_file;
using std::filesystem::create_directories;
using std::filesystem::create_directory;
using std::filesystem::create_hard_link;
using std::filesystem::create_symlink;
using std::filesystem::current_path;
using std::filesystem::directory_iterator;
using std::filesystem::equivalent;
using std::filesystem::exists;
using std::filesystem::file_size;
using std::filesystem::hard_link_count;
using std::filesystem::is_directory;
using std::filesystem::is_empty;
using std::filesystem::is_regular_file;
using std::filesystem::is_symlink;
using std::filesystem::last_write_time;
using std::filesystem::permissions;
using std::filesystem::read_symlink;
using std::filesystem::recursive_directory_iterator;
using std::filesystem::remove;
using std::filesystem::remove_all;
using std::filesystem::rename;
using std::filesystem::resize_file;
using std::filesystem::space;
using std::filesystem::status;
using std::filesystem::symlink_status;
using std::filesystem::temp_directory_path;
using std::filesystem::weakly_canonical;

}  // namespace quorvelle::platform::disk
