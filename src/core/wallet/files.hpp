// Owner-only files and folders for the wallet's secrets, and the copies kept of old ones
// before they are written over. Functions only; nothing locks the files.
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

// Writes text with permission 0600, creating the file or truncating an existing one (whose
// permission is narrowed to 0600 too). Errors: "open %s: ...", "write %s: ...", and so on.
Error WritePrivateFile(const std::string& path, std::string_view text);

// The whole file. Error: "open %s: ..." or "read %s: ...".
Result<std::string> ReadWholeFile(const std::string& path);

// Copies each of paths that exists to "<path>.bak-<unix_time>" with permission 0600, so no
// key is lost when the original is written over. The suffix gets "-2", "-3"... when one of
// the copies would take an existing name. Returns the suffix used (".bak-1700000000"), or
// empty text when none of the files exists.
Result<std::string> KeepCopies(const std::vector<std::string>& paths, int64_t unix_time);

}  // namespace orvane::wallet
