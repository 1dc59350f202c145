// The signals of TSettingsEvents are made by moc from the header.
#include "common/SettingsEvents.h"
