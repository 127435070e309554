/*
 * Defines the virtual destructor through which owners of a CTetherService delete the service.
 */
#include "app/TetherService.h"

CTetherService::~CTetherService() = default;
