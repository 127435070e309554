#pragma once
// Registers the fringe removal stages ("CFalseColorFringeFilter", "CColorFringeFilter") with
// the stage table of the render chains.

void RegisterFringeStages();
