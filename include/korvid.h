/*
 * KORVID: the interface between a host program and the KORVID.dll driver.
 *
 * Plain C, for host authors. Every call between the host and the driver uses
 * the C calling convention in which the caller removes the arguments.
 */
#ifndef KORVID_H
#define KORVID_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KORVID_CALL __cdecl
#else
#define KORVID_CALL
#endif

/* The version of this interface and of the KORVID.dll it ships with. */
#define KORVID_VERSION_MAJOR 0
#define KORVID_VERSION_MINOR 1
#define KORVID_VERSION_PATCH 0
#define KORVID_VERSION_TEXT "0.1.0"
/* One number to compare: major * 10000 + minor * 100 + patch. */
#define KORVID_VERSION_NUMBER \
    (KORVID_VERSION_MAJOR * 10000 + KORVID_VERSION_MINOR * 100 + KORVID_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result of a request slot that was not issued (-14 as a signed 16-bit
 * number): no tag free (nothing sent); the board did not take the message (no
 * status in three attempts, or a refusal; a text is reported); or, for
 * channel_write only, a NULL source with bytes to send (nothing sent). Nothing
 * is left pending. A message the board accepted was sent, also when only its
 * acknowledgement came late ("time-out waiting for ack"): the result is 0.
 */
#define ERR_REQUEST 0xFFF2u

/* The channels the module offers (channel_index 0 to 5), each with its
 * channel_record, and the slots of its operation table (driver_table). */
#define KORVID_CHANNELS 6
#define KORVID_TABLE_SLOTS 12

/* Bit 0 of device_init's options: report the four start-up texts ("68k board
 * detected @%X", "68k not found at addr = %X", "can't open file '%s'", "can't
 * send file '%s'"). */
#define OPT_VERBOSE 0x0001u

/* Ordinals under which the host's services library exports its services. */
#define HOST_ORDINAL_FILE_PREFIX 12
#define HOST_ORDINAL_MESSAGE 20
#define HOST_ORDINAL_ENTRY_HOOK 44

/* Completion callbacks, called only from within device_poll, on its thread.
 * A request may be given NULL: its reply then frees its tag and calls nothing. */
typedef void(KORVID_CALL* read_done_fn)(uint32_t read_user, uint16_t count, const uint8_t* bytes);
typedef void(KORVID_CALL* write_done_fn)(uint32_t write_user, int32_t zero, int32_t five_hundred);

/*
 * One channel. Its address is the handle that register_unit receives and that
 * the host passes back as the first argument of every channel operation.
 */
typedef struct channel_record {
    int32_t channel_index; /* 0 to 5, fixed at module load */
    int32_t unit;          /* first_unit + channel_index once accepted */
    int32_t read_param;    /* low 16 bits go with every read request */
    uint32_t read_user;    /* handed back to read_done */
    uint8_t read_tag;      /* tag of the pending read, 0 when none */
    read_done_fn read_done;
    int32_t write_param; /* stored, carried by no request */
    uint32_t write_user; /* handed back to write_done */
    uint8_t write_tag;   /* tag of the pending write, 0 when none */
    write_done_fn write_done;
} channel_record;

/* Host callback: nonzero accepts the unit. */
typedef int32_t(KORVID_CALL* register_unit_fn)(int32_t unit, channel_record* record, void* context);

/* The twelve operation slots, in table order. */
typedef int32_t(KORVID_CALL* device_poll_fn)(void* unused);
typedef uint16_t(KORVID_CALL* channel_request_30_fn)(channel_record* record, int32_t a2, int32_t a3,
                                                     int32_t a4, int32_t a5);
typedef uint16_t(KORVID_CALL* driver_slot_2_fn)(void);
typedef uint16_t(KORVID_CALL* channel_cancel_fn)(channel_record* record);
typedef uint16_t(KORVID_CALL* channel_set_param_fn)(channel_record* record, int32_t value,
                                                    int32_t selector);
typedef uint16_t(KORVID_CALL* driver_slot_5_fn)(void);
typedef int32_t(KORVID_CALL* driver_slot_6_fn)(void);
typedef uint16_t(KORVID_CALL* channel_request_3d_fn)(channel_record* record);
/*
 * Reads and writes. count is a 16-bit value: n is its low 16 bits, unsigned,
 * and 500 when greater (65541 gives 5, -1 gives 500); the upper half is never
 * looked at and no count is refused. A read asks for at most n bytes; first
 * and second are texts of which 16 bytes each are sent, NULL going as "". A
 * write sends the first n bytes of source, which must hold them; source may be
 * NULL only when n is 0. 0: sent, pending until the board's reply completes
 * it in device_poll; ERR_REQUEST: not issued.
 */
typedef uint16_t(KORVID_CALL* channel_read_fn)(channel_record* record, uint32_t user, int32_t count,
                                               const char* first, const char* second,
                                               read_done_fn done);
typedef uint16_t(KORVID_CALL* channel_request_3f_fn)(channel_record* record, int32_t a2,
                                                     int32_t a3);
typedef uint16_t(KORVID_CALL* channel_request_36_fn)(channel_record* record, int32_t a2);
typedef uint16_t(KORVID_CALL* channel_write_fn)(channel_record* record, uint32_t user,
                                                int32_t count, const void* source,
                                                write_done_fn done);

typedef struct driver_table {
    device_poll_fn device_poll;               /* slot 0 */
    channel_request_30_fn channel_request_30; /* slot 1 */
    driver_slot_2_fn driver_slot_2;           /* slot 2 */
    channel_cancel_fn channel_cancel;         /* slot 3 */
    channel_set_param_fn channel_set_param;   /* slot 4 */
    driver_slot_5_fn driver_slot_5;           /* slot 5 */
    driver_slot_6_fn driver_slot_6;           /* slot 6 */
    channel_request_3d_fn channel_request_3d; /* slot 7 */
    channel_read_fn channel_read;             /* slot 8 */
    channel_request_3f_fn channel_request_3f; /* slot 9 */
    channel_request_36_fn channel_request_36; /* slot 10 */
    channel_write_fn channel_write;           /* slot 11 */
} driver_table;

/* The type of device_init, for the address that GetProcAddress returns. */
typedef uint16_t(KORVID_CALL* device_init_fn)(void* context, int32_t argc, const char* const* argv,
                                              const driver_table** table_out,
                                              register_unit_fn register_unit, uint32_t options);

/*
 * The module's one export. argv[1..3]: first unit ("%d"), port base ("%hX",
 * 0x100 to 0xFFFC; any other is refused and no port is touched), a number
 * that must parse ("%d"). Returns 1 when the board booted, 0 otherwise.
 */
uint16_t KORVID_CALL device_init(void* context, int32_t argc, const char* const* argv,
                                 const driver_table** table_out, register_unit_fn register_unit,
                                 uint32_t options);

#ifdef __cplusplus
}
#endif

/* The layout a host reads on the 32-bit build, checked where it is compiled. */
#if defined(_WIN32) && !defined(_WIN64)
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KORVID_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KORVID_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#else
/* Before C11 and C++11: an array of negative size when the layout is wrong. */
#define KORVID_LAYOUT_NAME2(line) korvid_layout_check_##line
#define KORVID_LAYOUT_NAME(line) KORVID_LAYOUT_NAME2(line)
#define KORVID_LAYOUT_CHECK(cond, what) typedef char KORVID_LAYOUT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
KORVID_LAYOUT_CHECK(offsetof(channel_record, channel_index) == 0, "channel_index at 0");
KORVID_LAYOUT_CHECK(offsetof(channel_record, unit) == 4, "unit at 4");
KORVID_LAYOUT_CHECK(offsetof(channel_record, read_param) == 8, "read_param at 8");
KORVID_LAYOUT_CHECK(offsetof(channel_record, read_user) == 12, "read_user at 12");
KORVID_LAYOUT_CHECK(offsetof(channel_record, read_tag) == 16, "read_tag at 16");
KORVID_LAYOUT_CHECK(offsetof(channel_record, read_done) == 20, "read_done at 20");
KORVID_LAYOUT_CHECK(offsetof(channel_record, write_param) == 24, "write_param at 24");
KORVID_LAYOUT_CHECK(offsetof(channel_record, write_user) == 28, "write_user at 28");
KORVID_LAYOUT_CHECK(offsetof(channel_record, write_tag) == 32, "write_tag at 32");
KORVID_LAYOUT_CHECK(offsetof(channel_record, write_done) == 36, "write_done at 36");
KORVID_LAYOUT_CHECK(sizeof(channel_record) == 40, "channel_record is 40 bytes");
KORVID_LAYOUT_CHECK(sizeof(driver_table) == 48, "twelve slots of 4 bytes");
#undef KORVID_LAYOUT_CHECK
#undef KORVID_LAYOUT_NAME
#undef KORVID_LAYOUT_NAME2
#endif

#endif
