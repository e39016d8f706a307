/* The identities of the WPG codec for the Windows Imaging Component: its
 * container format and the classes of its decoder and encoder.  Generated
 * once; a program that writes WPG through WIC names the container format
 * (IWICImagingFactory::CreateEncoder), and reading needs no name at all, since
 * WIC picks the decoder by the file's first bytes.  C and C++. */
#ifndef WPGFLT_PLUGINS_WIC_WPGWIC_H
#define WPGFLT_PLUGINS_WIC_WPGWIC_H

#include <windows.h>

/* {1ffe858d-9c5c-4eb7-a070-ab30daca0b0c} */
static const GUID WPG_WIC_CONTAINER_FORMAT = {
    0x1ffe858d, 0x9c5c, 0x4eb7, {0xa0, 0x70, 0xab, 0x30, 0xda, 0xca, 0x0b, 0x0c}};
/* {a1466f14-cc40-4687-be5c-c660e36e9da5} */
static const GUID WPG_WIC_DECODER_CLSID = {
    0xa1466f14, 0xcc40, 0x4687, {0xbe, 0x5c, 0xc6, 0x60, 0xe3, 0x6e, 0x9d, 0xa5}};
/* {55384a87-cb05-4ede-87a5-46d91016d3ba} */
static const GUID WPG_WIC_ENCODER_CLSID = {
    0x55384a87, 0xcb05, 0x4ede, {0x87, 0xa5, 0x46, 0xd9, 0x10, 0x16, 0xd3, 0xba}};
/* {3382c931-4f29-4e64-8825-3491d321a62f}: the vendor of both. */
static const GUID WPG_WIC_VENDOR = {
    0x3382c931, 0x4f29, 0x4e64, {0x88, 0x25, 0x34, 0x91, 0xd3, 0x21, 0xa6, 0x2f}};

/* Encoder options, in the property bag that CreateNewFrame hands out:
 * WpgDepth (VT_UI1: 0, 1, 4 or 8; 0 picks the smallest that holds the
 * colours) and WpgReduce (VT_BOOL: map 24- and 32-bit colour onto a palette,
 * reducing the colours when they do not fit, as wpgtool encode --reduce does). */
#define WPG_WIC_OPTION_DEPTH L"WpgDepth"
#define WPG_WIC_OPTION_REDUCE L"WpgReduce"

#endif
