/*
 * Builds the default parameters, reading the dump switch once per object from a debug key.
 */
#include "core/image/MorphologyParams.h"

#include "core/foundation/DebugManager.h"

sMorphologyParams::sMorphologyParams() : DumpMorp(IsDebugKeySet("DumpMorp")) {}
