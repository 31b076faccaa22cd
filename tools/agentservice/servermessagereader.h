#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

namespace google {
namespace protobuf {
class DescriptorPool;
class DynamicMessageFactory;
} // namespace protobuf
} // namespace google

// Turns the text form of a server task (a MsgFENN or MsgKEL) into its
// serialized form, with the message types taken from a descriptor set file
// of the project's schemas.
class ServerMessageReader
{
public:
    ServerMessageReader();
    ~ServerMessageReader();

    // Loads a FileDescriptorSet; false with the reason in error().
    bool load(const QString &descriptorSetFile);
    // Parses text as the message named messageName (the short name, such
    // as "MsgFENN", or a full name) and serializes it; false on failure.
    bool textToBinary(const QString &messageName, const QByteArray &text, QByteArray *out);
    QString error() const { return m_error; }

private:
    std::unique_ptr<google::protobuf::DescriptorPool> m_pool;
    std::unique_ptr<google::protobuf::DynamicMessageFactory> m_factory;
    QHash<QString, QString> m_shortNames;
    QString m_error;
};
