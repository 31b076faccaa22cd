/*
 * Converts between serialized GpbVexaIpc IpcMessage envelopes and the SkarrowMessage wrapper
 * classes. parse decodes a frame and picks the wrapper class by the envelope's type, and also by
 * its direction for the types that travel both ways. build does the reverse, copying the wrapper's
 * message into the envelope field that matches its kind. Both return an empty result, null or an
 * empty QByteArray, when the input is malformed, of an unhandled type or of the wrong class for
 * its kind. Callers own each wrapper that parse returns.
 */
#include "ipcclientmessagedispatcher.h"

#include "skarrowmessages.h"

#include <QDebug>

using namespace GpbVexaIpc;

namespace {
// The wrapper is allocated on the heap and belongs to whoever called parse.
template <class Wrapper, class Sub>
SkarrowMessage *wrap(const Sub &sub)
{
    return new Wrapper(sub);
}

// Copies the wrapper's message into the envelope; false when the wrapper
// is not of the expected class.
template <class Wrapper, class Sub>
bool copyInto(const SkarrowMessage &message, Sub *target)
{
    // If a kind names one class while the object is another, the cast is null and build sends
    // nothing rather than a mismatched envelope.
    const auto *wrapper = dynamic_cast<const Wrapper *>(&message);
    if (!wrapper)
        return false;
    // CopyFrom replaces the target's contents with a full copy, so the wrapper itself is left as
    // it was.
    target->CopyFrom(wrapper->message());
    return true;
}
} // namespace

SkarrowMessage *IpcClientMessageDispatcher::parse(const char *data, int length, int frameType)
{
    // Every frame is parsed as an IpcMessage, whatever its frame type.
    Q_UNUSED(frameType);
    IpcMessage envelope;
    // A negative length and bytes that fail to parse both give null before any field is read.
    if (length < 0 || !envelope.ParseFromArray(data, length))
        return nullptr;
    // Any direction other than QUERY, including an unset one, is treated as a response.
    const bool query = envelope.direction() == QUERY;
    // Protobuf returns a default instance for an unset sub-message, so both references are valid
    // whichever one the direction selects.
    const Query &q = envelope.query();
    const Response &r = envelope.response();
    switch (envelope.type()) {
    case AUTHENTICATION:
        return query ? wrap<IpcAuthenticationQuery>(q.authentication())
                     : wrap<IpcAuthenticationResponse>(r.authentication());
    // The one-way types are read from the query side whatever the direction; for example, a
    // COMMAND envelope marked RESPONSE still yields an IpcCommandQuery.
    case COMMAND:
        return wrap<IpcCommandQuery>(q.command());
    case INSTALL:
        return query ? wrap<IpcInstallQuery>(q.install()) : wrap<IpcInstallResponse>(r.install());
    case PROGRESS:
        return wrap<IpcProgressQuery>(q.progress());
    case APPLICATION_LIST:
        return query ? wrap<IpcApplicationListQuery>(q.applications())
                     : wrap<IpcApplicationListResponse>(r.applications());
    case SETTINGS:
        return query ? wrap<IpcSettingsQuery>(q.settings()) : wrap<IpcSettingsResponse>(r.settings());
    case VALIDATE_CREDS:
        return query ? wrap<IpcValidateCredsQuery>(q.validatecreds())
                     : wrap<IpcValidateCredsResponse>(r.validatecreds());
    case NOTIFICATION:
        return wrap<IpcNotificationQuery>(q.notification());
    case ABOUT_INFO:
        return wrap<IpcAboutBoxInfo>(q.aboutboxinfo());
    case START_TOV:
        return wrap<IpcStartTovMessage>(q.starttov());
    case LOG_COMMAND:
        return wrap<IpcLogCommandQuery>(q.logcommand());
    case REBOOT_COMMAND:
        return wrap<IpcRebootCommandQuery>(q.rebootcommandquery());
    // These types, and any number that matches no case, give null.
    default: // CLI_COMMAND, TOV_COMMAND, FENN_COMMAND
        return nullptr;
    }
}

QByteArray IpcClientMessageDispatcher::build(const SkarrowMessage &message)
{
    // kind.first is the message type and kind.second is true for a response.
    const SkarrowMessage::Kind kind = message.messageKind();
    const bool response = kind.second;
    IpcMessage envelope;
    bool filled = false;
    switch (kind.first) {
    case AUTHENTICATION:
        filled = response ? copyInto<IpcAuthenticationResponse>(message, envelope.mutable_response()->mutable_authentication())
                          : copyInto<IpcAuthenticationQuery>(message, envelope.mutable_query()->mutable_authentication());
        break;
    case INSTALL:
        filled = response ? copyInto<IpcInstallResponse>(message, envelope.mutable_response()->mutable_install())
                          : copyInto<IpcInstallQuery>(message, envelope.mutable_query()->mutable_install());
        break;
    case APPLICATION_LIST:
        filled = response ? copyInto<IpcApplicationListResponse>(message, envelope.mutable_response()->mutable_applications())
                          : copyInto<IpcApplicationListQuery>(message, envelope.mutable_query()->mutable_applications());
        break;
    case SETTINGS:
        filled = response ? copyInto<IpcSettingsResponse>(message, envelope.mutable_response()->mutable_settings())
                          : copyInto<IpcSettingsQuery>(message, envelope.mutable_query()->mutable_settings());
        break;
    case VALIDATE_CREDS:
        filled = response ? copyInto<IpcValidateCredsResponse>(message, envelope.mutable_response()->mutable_validatecreds())
                          : copyInto<IpcValidateCredsQuery>(message, envelope.mutable_query()->mutable_validatecreds());
        break;
    case COMMAND:
        // The one-way kinds ignore the response flag and are always written into the query side.
        filled = copyInto<IpcCommandQuery>(message, envelope.mutable_query()->mutable_command());
        break;
    case PROGRESS:
        filled = copyInto<IpcProgressQuery>(message, envelope.mutable_query()->mutable_progress());
        break;
    case NOTIFICATION:
        filled = copyInto<IpcNotificationQuery>(message, envelope.mutable_query()->mutable_notification());
        break;
    case ABOUT_INFO:
        filled = copyInto<IpcAboutBoxInfo>(message, envelope.mutable_query()->mutable_aboutboxinfo());
        break;
    case START_TOV:
        filled = copyInto<IpcStartTovMessage>(message, envelope.mutable_query()->mutable_starttov());
        break;
    case LOG_COMMAND:
        filled = copyInto<IpcLogCommandQuery>(message, envelope.mutable_query()->mutable_logcommand());
        break;
    case REBOOT_COMMAND:
        filled = copyInto<IpcRebootCommandQuery>(message, envelope.mutable_query()->mutable_rebootcommandquery());
        break;
    default:
        break;
    }
    if (!filled)
        return QByteArray();
    // Only the five two-way types may go out as RESPONSE. For a one-way kind the flag is dropped
    // and the envelope is marked QUERY, which matches the side its payload was written to.
    const bool isResponse = response
        && (kind.first == AUTHENTICATION || kind.first == INSTALL || kind.first == APPLICATION_LIST
            || kind.first == SETTINGS || kind.first == VALIDATE_CREDS);
    // The kind's number is cast straight to IpcMessageType, which works because the switch above
    // reached a filled case only for listed enum values.
    envelope.set_type(IpcMessageType(kind.first));
    envelope.set_direction(isResponse ? RESPONSE : QUERY);
    // A message the service could not parse is not worth a frame.
    if (!envelope.IsInitialized()) {
        qWarning() << "IPC message misses required fields:"
                   << QString::fromStdString(envelope.InitializationErrorString());
        return QByteArray();
    }
    std::string bytes;
    // A failed serialization also gives an empty array, so callers see the same empty result for
    // every cause.
    if (!envelope.SerializeToString(&bytes))
        return QByteArray();
    return QByteArray::fromStdString(bytes);
}
