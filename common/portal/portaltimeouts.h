#pragma once

// How long the programs that talk to the portal wait for it. Each value is
// the production one; the clients have setters so tests can make them short.

#include <QtGlobal>

namespace Platform {
namespace PortalTimeouts {

// The silence allowed: a download during which nothing arrives for this
// long fails, and so does a post to which nothing comes back for this long
// once its body has been sent (see below), or whose answer pauses this
// long. Every byte starts it again, so on its own it never ends a request
// whose answer trickles.
constexpr int kTransferTimeoutMs = 120 * 1000;

// A request whose reply is read into memory (posts to the portal and their
// answers), from the moment its body has been sent (at once for a request
// without one), or from the answer's first bytes when that is sooner: a
// reply not complete by then is aborted and its request fails. No byte
// extends it. Far above a real answer (a discovery answer of a few MiB
// comes in seconds), and short enough that a portal that trickles does not
// hold a report, or its share of the reply bound, for long. The body
// itself may take as long as it takes, held to the speed floor below; the
// system may hold all of it while the portal reads it, so it counts as sent
// once its time at the floor is over.
constexpr int kReplyDeadlineMs = 5 * 60 * 1000;

// A download (written to its file as it comes, and as long as it takes)
// fails when, over the last stretch of this length, less than the floor
// arrived on average; the body of a post while it is sent, when less than
// the floor over all but the first stretch of the time since the post was
// sent went out (what the system holds of it shows no progress, so it is
// judged from the start). At 1 KiB/s a package of 10 MiB would take three
// hours, so such a connection is of no use; the stretch is as long as the
// transfer time-out, so a stall that a transfer survived before still
// passes, while a trickle is given up after two minutes or a little more.
constexpr qint64 kSpeedFloorBytesPerSecond = 1024;
constexpr int kSpeedStretchMs = 120 * 1000;

} // namespace PortalTimeouts
} // namespace Platform
