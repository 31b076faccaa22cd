/*
 * Builds update records and writes them, with optional agent settings, as catalogue.json under a
 * root directory. The search and plug-in tests point the update-agent emulation at that directory
 * through AGENT_UPDATE_ROOT.
 */
#pragma once

// Writes catalogue.json of the update-agent emulation for the patch
// plug-in tests.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace PatchTest {

// The id is inserted last, so it replaces any "id" already in fields; e.g. update(kA, {{"reboot",
// 1}}) yields an object with both keys.
inline QJsonObject update(const QString &id, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("id"), id);
    return fields;
}

inline bool writeCatalogue(const QString &root, const QJsonArray &updates, const QJsonObject &agent = {})
{
    QJsonObject o;
    o.insert(QStringLiteral("updates"), updates);
    // An empty agent object leaves the key out, so tests without faults write only "updates".
    if (!agent.isEmpty())
        o.insert(QStringLiteral("agent"), agent);
    QFile file(root + QStringLiteral("/catalogue.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Truncate replaces the previous test's catalogue; success means at least one byte was
    // written.
    return file.write(QJsonDocument(o).toJson()) > 0;
}

} // namespace PatchTest
