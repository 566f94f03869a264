#include "formats/settings.h"
