#include "foreignpatchplugin.h"
