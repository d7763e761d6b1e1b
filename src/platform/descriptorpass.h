// Handing an open descriptor to another process over a local socket
// (SCM_RIGHTS): the read-access helper gives the program the disk it opened.
#pragma once

namespace kv {

// Sends the open descriptor fd over the socket, with one byte; false with
// errno when it could not.
bool SendDescriptor(int socket, int fd);
// The first descriptor a peer sent over the socket (close-on-exec), from
// what is there without waiting; any other one sent is closed. -1 when none
// came.
int ReceiveDescriptor(int socket);

}  // namespace kv
