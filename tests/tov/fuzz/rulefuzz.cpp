// Random bytes against the script runner's input: each input becomes the
// runner's input channel (first byte even: a shared-memory segment holding
// the rest as is, length word included; odd: the fallback file), is read
// back the way the runner reads its rule and parsed as a MsgProcedureRule,
// and the fields the runner goes on to use are read. Built as a libFuzzer
// target with AGENT_FUZZ=ON (clang), else as a replay program run by the
// test suite.

#include "exchange.h"
#include "procedureexchange.h"

#include "msgtypes.pb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct Setup
{
    QString keyFolder;
    QString key;
    QTemporaryDir dataHome;
};

Setup &setup()
{
    static Setup *instance = [] {
        auto *created = new Setup;
        // The fallback files go to a folder of this run alone.
        qputenv("XDG_DATA_HOME", QFile::encodeName(created->dataHome.path()));
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        created->keyFolder = ProcedureExchange::folderBesideRunner(QFileInfo(self).absolutePath());
        if (!ProcedureExchange::preparePrivateFolder(created->keyFolder))
            std::abort();
        created->key = QStringLiteral("rulefuzz-%1").arg(::getpid());
        return created;
    }();
    return *instance;
}

// What the runner does with a rule before it starts the interpreter.
size_t touchRule(const TovProtoMessage::MsgProcedureRule &rule)
{
    size_t sum = rule.name().size() + rule.script().size();
    if (rule.parameter_size() > 0)
        sum += rule.parameter(0).functionname().size();
    for (const auto &parameter : rule.parameter())
        sum += size_t(parameter.type()) + parameter.value().size();
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Setup &s = setup();
    const bool useSegment = data[0] % 2 == 0;
    const QByteArray content(reinterpret_cast<const char *>(data + 1), int(size - 1));

    ProcedureExchange::Segment segment;
    const QString fallback = ScriptPilot::fallbackFilePath(s.key);
    if (useSegment) {
        if (!segment.create(s.keyFolder, s.key, qMax(content.size(), 1)))
            std::abort();  // the key file of an earlier input is left
        std::memcpy(segment.data(), content.constData(), size_t(content.size()));
    } else {
        QDir().mkpath(QFileInfo(fallback).absolutePath());
        QFile file(fallback);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            std::abort();
    }

    const std::optional<QByteArray> bytes = ScriptPilot::readInput(s.key);
    volatile size_t sink = 0;
    if (bytes) {
        // The segment never yields more than it holds past its length word.
        if (useSegment && bytes->size() > qMax(content.size() - 4, 0))
            std::abort();
        TovProtoMessage::MsgProcedureRule rule;
        if (rule.ParseFromArray(bytes->constData(), bytes->size()))
            sink = touchRule(rule);
    }
    (void)sink;
    if (useSegment)
        segment.release();
    else
        QFile::remove(fallback);
    return 0;
}
