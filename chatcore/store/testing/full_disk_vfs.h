// A SQLite VFS for tests that wraps the default one and answers SQLITE_FULL
// to every write once a budget of writes is spent, as a disk that fills up
// in the middle of a transaction would.
//
// Any thread. Installed as the default VFS while an instance lives (one at a
// time), so stores opened meanwhile write through it; the previous default
// comes back when it is destroyed. Open connections must be closed first.
#pragma once

#include <cstdint>

namespace VeskIM::testing {

class FullDiskVfs {
 public:
  FullDiskVfs();
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  bool installed() const;
  // The next `writes` writes succeed; every write after them is refused.
  void FailWritesAfter(std::int64_t writes);
  // Writes succeed again (space was freed).
  void Heal();
  // Writes passed through and refused since the instance was created.
  std::int64_t writes() const;
  std::int64_t refused() const;
};

}  // namespace VeskIM::testing
