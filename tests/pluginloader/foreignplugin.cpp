/*
 * Default constructor of a loadable Qt plug-in that declares another interface identifier.
 */
#include "foreignplugin.h"

ForeignPlugin::ForeignPlugin() = default;
