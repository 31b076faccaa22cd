// Turns the text-format example messages into binary seed inputs:
//   fuzzseeds <tov-folder> <rule-folder> example.txt...
// Every MsgTOV of an example (messages are separated by lines "---") goes
// to <tov-folder> serialized; every procedure rule in it goes to
// <rule-folder> as the runner's input channel would hold it: a leading
// byte for the segment (0) or the fallback file (1), then a length word and
// the rule for the segment, the rule alone for the file.

#include "msgtypes.pb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <google/protobuf/text_format.h>

#include <cstdio>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray bytesOf(const google::protobuf::Message &message)
{
    return QByteArray::fromStdString(message.SerializeAsString());
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: fuzzseeds <tov-folder> <rule-folder> example.txt...\n");
        return 2;
    }
    const QDir tovFolder(QString::fromLocal8Bit(argv[1]));
    const QDir ruleFolder(QString::fromLocal8Bit(argv[2]));
    if (!QDir().mkpath(tovFolder.path()) || !QDir().mkpath(ruleFolder.path()))
        return 1;
    int messages = 0;
    int rules = 0;
    for (int i = 3; i < argc; ++i) {
        QFile file(QString::fromLocal8Bit(argv[i]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const QString base = QFileInfo(file.fileName()).completeBaseName();
        QList<QByteArray> chunks {QByteArray()};
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.trimmed() == "---")
                chunks << QByteArray();
            else
                chunks.last() += line + '\n';
        }
        int n = 0;
        for (const QByteArray &chunk : qAsConst(chunks)) {
            TovProtoMessage::MsgTOV message;
            if (!google::protobuf::TextFormat::ParseFromString(chunk.toStdString(), &message)) {
                std::fprintf(stderr, "%s: not a text-format MsgTOV\n", argv[i]);
                return 1;
            }
            const QString name = QStringLiteral("%1-%2").arg(base).arg(n++);
            if (!writeFile(tovFolder.filePath(name), bytesOf(message)))
                return 1;
            ++messages;

            QList<TovProtoMessage::MsgProcedureSet> sets;
            for (const auto &task : message.msgscheduledtasklist())
                sets << task.msgprocedureset();
            for (const auto &task : message.msgmonitortasklist())
                sets << task.msgprocedureset();
            int r = 0;
            for (const auto &set : qAsConst(sets)) {
                for (const auto &procedure : set.msgprocedurelist()) {
                    const QByteArray rule = bytesOf(procedure.msgprocedurerule());
                    const qint32 length = qint32(rule.size());
                    QByteArray segment(1, '\0');
                    segment.append(reinterpret_cast<const char *>(&length), int(sizeof length));
                    segment.append(rule);
                    const QString ruleName = QStringLiteral("%1-%2").arg(name).arg(r++);
                    if (!writeFile(ruleFolder.filePath(ruleName + "-segment"), segment)
                        || !writeFile(ruleFolder.filePath(ruleName + "-file"), QByteArray(1, '\1') + rule))
                        return 1;
                    rules += 2;
                }
            }
        }
    }
    std::printf("%d messages, %d rule inputs\n", messages, rules);
    return messages > 0 && rules > 0 ? 0 : 1;
}
