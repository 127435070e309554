#pragma once
// The lens values of a capture's packed exposure record (32 bytes). A lens that identifies
// itself (byte 23 bit 0 clear) is looked up in the lens catalogue's coded table by its
// shortest, longest and current focal lengths (bytes 17, 18 and 13, each counted from the
// signed base code in byte 19, through the registered lens service) and its kind (byte 22).
// The raw file object and the metadata collection both take a capture's lens values here.

#include <cstdint>

/// The shortest, longest and current focal lengths in millimetres of the record's lens codes.
void GetRecordFocalLengths(const uint8_t* record, int32_t& focalMin, int32_t& focalMax, int32_t& focal);
/// The focus distance in metres at the record's focus step (byte 21); 0 stands for infinity.
/// -1 for a null record, a manual lens or a lens the catalogue does not know.
double GetRecordSubjectDistance(const uint8_t* record);
/// The APEX value of the lens's largest aperture; -1 as for the distance.
double GetRecordMaxApertureValue(const uint8_t* record);
