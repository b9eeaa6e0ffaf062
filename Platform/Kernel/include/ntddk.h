// The wider kernel interface; everything the drivers use is in wdm.h.
#pragma once

#include <wdm.h>
