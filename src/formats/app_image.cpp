#include "formats/app_image.h"
