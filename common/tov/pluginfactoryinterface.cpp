/*
 * Defines the factory interface's virtual destructor out of line, in this library.
 */
#include "pluginfactoryinterface.h"

PluginFactoryInterface::~PluginFactoryInterface() = default;
