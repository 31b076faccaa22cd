#pragma once

#include <QObject>

// The siren the agent service can ask for: a 60 s playing window, no sound.
class SoundPlayer : public QObject
{
    Q_OBJECT
public:
    static constexpr int SirenDuration = 60000;

    explicit SoundPlayer(QObject *parent = nullptr) : QObject(parent) {}
    bool isPlaying() const { return playing; }

public slots:
    void playSiren();
    void stopSiren();
    void replaySiren() {}

private:
    bool playing = false;
};
