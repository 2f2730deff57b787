#pragma once
// Exit statuses of the sending program; the line "caption: text" on standard
// error says more. The send extension reads both.
namespace kovax::sender {

inline constexpr int kExitDelivered = 0;     // delivered (a copy that could not be filed is told on stderr)
inline constexpr int kExitFatal = 1;         // the socket layer's fatal error
inline constexpr int kExitNoForm = 2;        // no send form given, or it cannot be read
inline constexpr int kExitStartFailed = 3;   // the resolver or the notification window did not start
inline constexpr int kExitRefused = 4;       // no destination address, or the attachment is missing
inline constexpr int kExitNotDelivered = 5;  // the message could not be written, or the server did not take it

}  // namespace kovax::sender
