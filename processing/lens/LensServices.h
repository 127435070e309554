#pragma once
// The lens data's part in the layers below: the lens tables of the lens info (records), the
// focal lengths of lens codes and the lens correction of RGB buffers (raw file object), the
// in-place lens correction of a DNG's raw data and the diffusion profile of the raw
// correction; the line resizer of the scanner reader, the resize line handler and the raw
// file's preview writer; the orientation and mirror stages. Called once at start-up, and by
// tests.

void RegisterLensServices();
