#pragma once

// The package message classes that the plug-in interfaces name by pointer
// or in declarations only; their definitions come from kelproto.

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace KELProtoMessage {
class MsgKELReply;
class MsgSoftwareMetaData;
} // namespace KELProtoMessage
