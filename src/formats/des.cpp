#include "formats/des.h"
