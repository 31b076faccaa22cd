/*
 * Lists this machine's upgradable Debian packages as update records. aptUpgradable runs apt list
 * --upgradable, passes its output to aptUpgradableFromText, and keeps the result for a minute
 * under a process-wide lock. Each matching line becomes a record whose id comes from aptUpdateId,
 * and each record carries faults that make its installation fail with access denied.
 */
#include "aptsource.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUuid>

namespace UpdateAgent {

namespace {
// Name space of the upgrade identifiers.
const QUuid kAptNamespace(QStringLiteral("{5b0c3f0e-7a51-4f7e-9d43-2c1e8a6b9f10}"));
// Access denied: the agent installs no package of this machine.
constexpr HRESULT kNotInstallable = HRESULT(0x80070005u);
// Bytes of apt's output beyond 8 MiB are never read.
constexpr qint64 kMaxOutput = 8 * 1024 * 1024;
} // namespace

QString aptUpdateId(const QString &package, const QString &version)
{
    // For package curl and version 7.88.1-2 the name is "curl=7.88.1-2"; the same pair always
    // yields the same UUID text, without braces.
    return QUuid::createUuidV5(kAptNamespace, package + QLatin1Char('=') + version).toString(QUuid::WithoutBraces);
}

QList<UpdateRecord> aptUpgradableFromText(const QString &text)
{
    // Groups: 1 package, 2 suite, 3 new version, 4 architecture, 5 old version; a header line such
    // as "Listing..." fails to match.
    static const QRegularExpression line(QStringLiteral(
        "^([a-z0-9][a-z0-9+.-]*)/(\\S+) (\\S+) (\\S+) \\[upgradable from: ([^\\]]+)\\]$"));
    QList<UpdateRecord> updates;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QRegularExpressionMatch m = line.match(raw.trimmed());
        if (!m.hasMatch())
            continue;
        UpdateRecord r;
        const QString package = m.captured(1);
        const QString version = m.captured(3);
        r.id = aptUpdateId(package, version);
        r.title = QStringLiteral("%1 %2").arg(package, version);
        r.description = QStringLiteral("Upgrade of the Debian package %1 (%2) from %3 to %4 (%5)")
                            .arg(package, m.captured(4), m.captured(5), version, m.captured(2));
        r.categories = QStringList{QStringLiteral("Updates"), QStringLiteral("Debian packages")};
        r.faults.installResult = orcFailed;
        r.faults.installHResult = kNotInstallable;
        updates.append(r);
    }
    return updates;
}

QList<UpdateRecord> aptUpgradable()
{
    // One listing serves the searches of a minute (an inventory scan and
    // the installer's search that follows it).
    static QMutex lock;
    static QElapsedTimer age;
    static QList<UpdateRecord> cached;
    QMutexLocker locker(&lock);
    if (age.isValid() && age.elapsed() < 60000)
        return cached;

    // A failed run below returns empty but leaves the cache and its timer untouched, so the next
    // call runs apt again.
    QProcess apt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The C locale keeps the listing in the untranslated form the pattern expects.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    apt.setProcessEnvironment(environment);
    apt.setStandardErrorFile(QProcess::nullDevice());
    apt.start(QStringLiteral("apt"), {QStringLiteral("list"), QStringLiteral("--upgradable")}, QIODevice::ReadOnly);
    if (!apt.waitForStarted(5000))
        return {};
    if (!apt.waitForFinished(30000)) {
        apt.kill();
        apt.waitForFinished(1000);
        return {};
    }
    if (apt.exitStatus() != QProcess::NormalExit || apt.exitCode() != 0)
        return {};
    cached = aptUpgradableFromText(QString::fromUtf8(apt.read(kMaxOutput)));
    age.start();
    return cached;
}

} // namespace UpdateAgent
