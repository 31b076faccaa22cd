/*
 * Marks a command as periodic under a name, repeated every period ticks.
 */
#include "basecommand.h"

void BaseCommand::setPeriodic(const QString &name, int period)
{
    m_name = name;
    m_period = period;
    m_periodic = true;
}
