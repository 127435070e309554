#pragma once
// The sub-pixel position at which a signal crosses a level, from three samples at equal
// spacing: the parabola through (-1, before), (0, centre) and (+1, after) is solved for the
// level, and the root nearer the centre sample is taken. The multi-shot merge measures edge
// positions in its shots with it.

/// True when the parabola (a line when the samples are collinear) reaches the level; the
/// offset from the centre sample, in sample spacings and positive toward `after`, is then
/// written to offset (not clamped to -1..1). Nothing is written otherwise.
bool FindParabolaCrossing(double& offset, double level, double before, double centre, double after);
