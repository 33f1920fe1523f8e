#pragma once
// What the server asks of a connected socket beyond reading and writing: whether an answer has
// gone out, and whether the connection still stands.

namespace orvak::net::detail {

/// Bytes written to the socket that the peer's side has not yet taken in (0 where unknown).
int unsentBytes(int fd);

/// Whether the connection can still deliver: neither reset by the peer nor otherwise ended (a
/// reset also empties the socket of what was left unsent).
bool stillConnected(int fd);

/// Whether the socket reports writable now. Asking also has the system report the change later.
bool isWritable(int fd);

/// Makes the socket report writable only once nothing written is left unsent (`on`), or as usual.
void awaitAllSent(int fd, bool on);

}  // namespace orvak::net::detail
