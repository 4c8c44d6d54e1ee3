// Owner-only files and folders for the wallet's secrets, and the copies kept of old ones
// before they are written over. A file is only ever read if it is a regular file of bounded
// size reached without a symbolic link in its last step, and only ever written whole: a new
// file is renamed over the old one. Functions only; nothing locks the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::wallet {

// Creates path and its missing parents; folders made here get permission 0700. Errors name
// the folder and the system's reason ("mkdir /x/y: Permission denied").
Error MakePrivateFolders(const std::string& path);

// The most any wallet file may hold; a keystore takes well under 1 KiB.
inline constexpr size_t kMaxWalletFileBytes = 64 * 1024;

// Writes text to a new file (permission 0600) in path's folder and renames it over path, so
// path holds either the old text or the new, never a part; a symbolic link at path is
// replaced, not followed. Errors: "create %s: ...", "write %s: ...", "rename %s: ...", ...
Error WritePrivateFile(const std::string& path, std::string_view text);

// The whole file. Errors: "open %s: ...", "open %s: is a symbolic link", "read %s: not a
// regular file", "read %s: larger than %d bytes", "read %s: ...".
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = kMaxWalletFileBytes);

// Removes path; success too when there was nothing there. Error: "remove %s: ...".
Error RemoveFile(const std::string& path);

// Copies each of paths that exists to "<path>.bak-<unix_time>" with permission 0600, so no
// key is lost when the original is written over. The suffix gets "-2", "-3"... when one of
// the copies would take an existing name. Returns the suffix used (".bak-1700000000"), or
// empty text when none of the files exists.
Result<std::string> KeepCopies(const std::vector<std::string>& paths, int64_t unix_time);

}  // namespace orvane::wallet
