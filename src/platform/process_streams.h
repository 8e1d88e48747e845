// The process's standard streams made safe to write to, once, at start, before anything else is opened.
#pragma once

namespace kivo {

// POSIX: a closed standard output must not kill the server at its next log line (SIGPIPE ignored). A
// standard stream that we were started without leaves its number free: the next file or socket opened
// would take it, and log lines would land in a record file, the database or a client's connection; such a
// stream is pointed at /dev/null instead. A file-size limit (ulimit -f) must make a record file's write
// fail, which the save reports and cleans up, rather than end the server mid-save (SIGXFSZ ignored).
// Windows: standard streams are handles apart from files' descriptors, and writes to a closed one fail
// without ending the process; the streams are switched to binary, so log lines keep their UTF-8 bytes and
// their "\n" line ends as they are, and a console is told the bytes are UTF-8. Idempotent.
void prepare_standard_streams() noexcept;

}  // namespace kivo
