// The interoperability cases, one line each; CMake reads the names from here
// to register a test per case and peer reader, and wpg_interop.cpp the images.
//
//   WPG_INTEROP_CASE(name, width, height, bits, colours in use,
//                    depth 1 with entry 0 white, random seed)
//
// Widths that are no multiple of 8; the large cases cross several 32768-byte
// blocks; d4_medium_map has more colours than the one-byte length form holds.
WPG_INTEROP_CASE(d1_black_first, 13, 7, 1, 2, false, 11)
WPG_INTEROP_CASE(d1_white_first, 13, 7, 1, 2, true, 12)
WPG_INTEROP_CASE(d1_large, 2003, 150, 1, 2, false, 13)
WPG_INTEROP_CASE(d4_small, 9, 5, 4, 16, false, 21)
WPG_INTEROP_CASE(d4_large, 1001, 129, 4, 16, false, 22)
WPG_INTEROP_CASE(d4_few_colors, 37, 11, 4, 5, false, 23)
WPG_INTEROP_CASE(d4_medium_map, 31, 9, 4, 100, false, 24)
WPG_INTEROP_CASE(d8_small, 7, 3, 8, 256, false, 31)
WPG_INTEROP_CASE(d8_large, 399, 301, 8, 256, false, 32)
WPG_INTEROP_CASE(d8_few_colors, 45, 17, 8, 20, false, 33)
