#pragma once
// The lens data's part in the layers below: the lens tables of the lens info (records), the
// focal lengths of lens codes (raw file object) and the diffusion profile of the raw
// correction. Called once at start-up, and by tests.

void RegisterLensServices();
