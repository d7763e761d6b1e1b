// A saved file's times and mode restored by a reader in the two ways a save
// does it: by the file's path, or through the handle its data was written
// into, the path removed first, so that nothing but the handle reaches it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/files.h"

namespace kvtest {

enum class TPostSaveWay { path, handle };

inline const char* PostSaveWayName(TPostSaveWay way) {
    return way == TPostSaveWay::path ? "by path" : "through the handle";
}

// Writes content at path, has item restore its times and mode the given way,
// and answers the file's status in st. False where the file could not be
// written, or where the reader declined the handle (a save then falls back to
// the path: a walk of it for each file).
inline bool WriteAndPostSave(kv::TVolumeItem& item, const std::string& path,
                             const std::vector<uint8_t>& content, TPostSaveWay way,
                             struct stat& st) {
    if (way == TPostSaveWay::path) {
        WriteFile(path, content);
        item.PostSave(path);
        return ::stat(path.c_str(), &st) == 0;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const auto written = content.empty() ? 0 : ::write(fd, content.data(), content.size());
    ::unlink(path.c_str());
    // Made with 0666 under the umask: the mode a save passes as the one made.
    const bool restored = written == static_cast<ssize_t>(content.size()) &&
                          item.PostSaveOnHandle(fd, kv::NewFileMode());
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    return restored && stated;
}

}  // namespace kvtest
