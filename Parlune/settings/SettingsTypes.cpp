// The meta-object of the SettingsTypes namespace (its enumerations as QML and QVariant see them)
// is generated from SettingsTypes.h.
#include "Parlune/settings/SettingsTypes.h"
