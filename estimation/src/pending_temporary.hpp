// The temporary file that write_file_atomically is writing, for the termination handler.
#pragma once

namespace cellfit::estimation::detail {

// Marks `path` as the temporary file to remove should the run be ended by a signal before
// pending_temporary_done(); the name is copied. Nothing is marked when it is too long to copy.
void pending_temporary_begin(const char* path) noexcept;
void pending_temporary_done() noexcept;

// Removes the marked file, if any. Only system calls that are safe in a signal handler.
void remove_pending_temporary() noexcept;

}  // namespace cellfit::estimation::detail
