#pragma once
// Exit statuses of the sending program; the line "caption: text" on standard
// error says more. The send extension reads both, and the line "DELIVERED" on
// standard output, written the moment the server took the mail: a run stopped
// after it has delivered the mail, whatever its status.
namespace kovax::sender {

inline constexpr int kExitDelivered = 0;     // delivered and filed (out box pages not rebuilt: told on stderr)
inline constexpr int kExitFatal = 1;         // the socket layer's fatal error
inline constexpr int kExitNoForm = 2;        // no send form given, or it cannot be read
inline constexpr int kExitStartFailed = 3;   // the resolver or the notification window did not start
inline constexpr int kExitRefused = 4;       // no usable address, or the attachment is missing or not beside the form
inline constexpr int kExitNotDelivered = 5;  // the message could not be written, or the server did not take it
// Delivered, but the copy is not in the out box: the user's lock did not come in
// time and the copy waits among the user's pending copies (common/pending_sent.h)
// for the next holder of the lock, or (told on stderr) it could not even be kept.
inline constexpr int kExitDeliveredNotFiled = 6;

}  // namespace kovax::sender
