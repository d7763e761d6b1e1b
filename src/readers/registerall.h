// Every reader this program has, made known to the engine in one call: the
// file-system readers and the carving analyser. The desktop program and the
// command-line driver both register through it, so neither can miss one.
#pragma once

namespace kv {

void RegisterAllReaders();

}  // namespace kv
