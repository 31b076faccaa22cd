/*
 * Keeps a siren flag set for SirenDuration milliseconds after each start; no sound is played.
 */
#include "soundplayer.h"

#include <QTimer>

void SoundPlayer::playSiren()
{
    // A call while the siren is playing neither restarts the window nor adds a second timer.
    if (playing)
        return;
    playing = true;
    QTimer::singleShot(SirenDuration, this, &SoundPlayer::stopSiren);
}

void SoundPlayer::stopSiren()
{
    playing = false;
}
