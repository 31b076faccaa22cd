#pragma once

#include "monitorworker.h"

#include <QSharedPointer>
#include <QString>

namespace TOV {

// Watches the total size of the files under one folder: ON while the size
// meets the rule's condition, OFF otherwise; one event per change.
class DirGaugeWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 300000;

    // The size walk: every file under a folder, hidden ones included,
    // symbolic links neither followed nor counted. A path that is not a
    // folder, and a subfolder that cannot be listed, count 0 bytes. See
    // FolderWalk (folderwalk.h).
    class FolderSize
    {
    public:
        quint64 bytes(const QString &path) const;
    };

    DirGaugeWorker();

    TovStatus init() override;

    // Whether the folder of the rule meets its condition; text receives the
    // event text ("Threshold is ... kb - Usage is ... kb", or "Folder can
    // not be found!"; empty for an unknown operator).
    bool compare(const TovProtoMessage::MsgDirGaugeRule &rule, QString *text) const;

    // The usage in hundredths of a kilobyte: bytes / 1024, two decimals,
    // rounded down; 64 bits, so folders of any size fit.
    static qint64 usageHundredths(quint64 bytes);

public slots:
    void slotTimeOut() override;

private:
    QSharedPointer<FolderSize> m_folderSize;
    const TovProtoMessage::MsgDirGaugeRule *m_rule = nullptr;
    TovProtoMessage::MsgDirGaugeData m_data;
};

} // namespace TOV
