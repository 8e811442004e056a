// A SQLite VFS that wraps another and hands the write-ahead log's appends to
// it as one write per commit instead of two per page (a frame header and its
// page). SQLite appends a commit's frames back to back; they are kept in
// memory until the page of the commit frame (the frame whose header carries
// the database size) arrives, and then written in one call whose result is
// that page's result, so a failed write still fails the commit before its
// frames are published. Any other call on the log (read, sync, size,
// truncate, close, file control) and any write that does not continue the
// buffered run writes the buffer first. The main database, journals and
// checkpoints pass through unchanged; the files' bytes are the same.
//
// Thread use: registration is thread-safe. The files follow SQLite's own
// rules: one connection's calls are serialized by its caller (the store's
// statement lock), and a buffer belongs to one connection's log handle.
#pragma once

struct sqlite3_vfs;

namespace VeskIM {

// The name to open the store with: the combiner over the system's own VFS
// while that is the default; null (SQLite's default) when something else was
// installed as the default, such as a test's failing disk, which then sees
// every write as SQLite makes it.
const char* StoreVfsName();

// Registers (not as the default) a combiner over `base` under `name`, which
// must live for the process. False when SQLite refuses.
bool RegisterWalWriteCombiner(sqlite3_vfs* base, const char* name);

}  // namespace VeskIM
