// Reading a stored message row into a Message, shared by the statements of
// the message and the conversation files.
//
// Threads: call with the statement's guard held (any thread).
#pragma once

#include "chatcore/model/message.h"
#include "chatcore/store/sqlite_db.h"

namespace VeskIM::store_rows {

// Column positions of one SELECT shape; -1 when the shape lacks the column.
struct Cols {
  int id, target, type, content, clazz, sender, direction, read_status, send_status, send_time, uid;
};

// The stored row as a Message: incoming rows (message_direction 1) take the
// received status and direction 2, the rest the sent status and direction 1.
Message RowToMessage(const Stmt& st, const Cols& c);

}  // namespace VeskIM::store_rows
