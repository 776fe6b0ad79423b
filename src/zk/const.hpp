#pragma once
// Codes of the ZK terminal protocol. All multi-byte fields on the wire are
// little-endian; command, data transfer and reply codes travel in the first
// (16-bit) field of the packet header. Several names share a value across
// groups: each group is its own vocabulary.

#include <array>
#include <cstdint>

namespace talvo::zk {

// Package version of the protocol client.
inline constexpr std::array<int, 3> VERSION{0, 9, 1};

// Largest 16-bit value: the reply id counts up to it, the checksum folds by it.
// (USHRT_MAX itself is a macro of the C library, so the protocol's name for it
// carries a prefix.)
inline constexpr std::uint32_t ZK_USHRT_MAX = 65535;

// Command codes (RRQ: read request, WRQ: write request).
inline constexpr std::uint16_t CMD_DB_RRQ = 7;
inline constexpr std::uint16_t CMD_USER_WRQ = 8;
inline constexpr std::uint16_t CMD_USERTEMP_RRQ = 9;
inline constexpr std::uint16_t CMD_USERTEMP_WRQ = 10;
inline constexpr std::uint16_t CMD_OPTIONS_RRQ = 11;
inline constexpr std::uint16_t CMD_OPTIONS_WRQ = 12;
inline constexpr std::uint16_t CMD_ATTLOG_RRQ = 13;
inline constexpr std::uint16_t CMD_CLEAR_DATA = 14;
inline constexpr std::uint16_t CMD_CLEAR_ATTLOG = 15;
inline constexpr std::uint16_t CMD_DELETE_USER = 18;
inline constexpr std::uint16_t CMD_DELETE_USERTEMP = 19;
inline constexpr std::uint16_t CMD_CLEAR_ADMIN = 20;
inline constexpr std::uint16_t CMD_USERGRP_RRQ = 21;
inline constexpr std::uint16_t CMD_USERGRP_WRQ = 22;
inline constexpr std::uint16_t CMD_USERTZ_RRQ = 23;
inline constexpr std::uint16_t CMD_USERTZ_WRQ = 24;
inline constexpr std::uint16_t CMD_GRPTZ_RRQ = 25;
inline constexpr std::uint16_t CMD_GRPTZ_WRQ = 26;
inline constexpr std::uint16_t CMD_TZ_RRQ = 27;
inline constexpr std::uint16_t CMD_TZ_WRQ = 28;
inline constexpr std::uint16_t CMD_ULG_RRQ = 29;
inline constexpr std::uint16_t CMD_ULG_WRQ = 30;
inline constexpr std::uint16_t CMD_UNLOCK = 31;
inline constexpr std::uint16_t CMD_CLEAR_ACC = 32;
inline constexpr std::uint16_t CMD_CLEAR_OPLOG = 33;
inline constexpr std::uint16_t CMD_OPLOG_RRQ = 34;
inline constexpr std::uint16_t CMD_GET_FREE_SIZES = 50;
inline constexpr std::uint16_t CMD_ENABLE_CLOCK = 57;
inline constexpr std::uint16_t CMD_STARTVERIFY = 60;
inline constexpr std::uint16_t CMD_STARTENROLL = 61;
inline constexpr std::uint16_t CMD_CANCELCAPTURE = 62;
inline constexpr std::uint16_t CMD_STATE_RRQ = 64;
inline constexpr std::uint16_t CMD_WRITE_LCD = 66;
inline constexpr std::uint16_t CMD_CLEAR_LCD = 67;
inline constexpr std::uint16_t CMD_GET_PINWIDTH = 69;
inline constexpr std::uint16_t CMD_SMS_WRQ = 70;
inline constexpr std::uint16_t CMD_SMS_RRQ = 71;
inline constexpr std::uint16_t CMD_DELETE_SMS = 72;
inline constexpr std::uint16_t CMD_UDATA_WRQ = 73;
inline constexpr std::uint16_t CMD_DELETE_UDATA = 74;
inline constexpr std::uint16_t CMD_DOORSTATE_RRQ = 75;
inline constexpr std::uint16_t CMD_WRITE_MIFARE = 76;
inline constexpr std::uint16_t CMD_EMPTY_MIFARE = 78;
inline constexpr std::uint16_t CMD_GET_USERTEMP = 88;
inline constexpr std::uint16_t CMD_SAVE_USERTEMPS = 110;
inline constexpr std::uint16_t CMD_DEL_USER_TEMP = 134;
inline constexpr std::uint16_t CMD_GET_TIME = 201;
inline constexpr std::uint16_t CMD_SET_TIME = 202;
inline constexpr std::uint16_t CMD_REG_EVENT = 500;
inline constexpr std::uint16_t CMD_CONNECT = 1000;
inline constexpr std::uint16_t CMD_EXIT = 1001;
inline constexpr std::uint16_t CMD_ENABLEDEVICE = 1002;
inline constexpr std::uint16_t CMD_DISABLEDEVICE = 1003;
inline constexpr std::uint16_t CMD_RESTART = 1004;
inline constexpr std::uint16_t CMD_POWEROFF = 1005;
inline constexpr std::uint16_t CMD_SLEEP = 1006;
inline constexpr std::uint16_t CMD_RESUME = 1007;
inline constexpr std::uint16_t CMD_CAPTUREFINGER = 1009;
inline constexpr std::uint16_t CMD_TEST_TEMP = 1011;
inline constexpr std::uint16_t CMD_CAPTUREIMAGE = 1012;
inline constexpr std::uint16_t CMD_REFRESHDATA = 1013;
inline constexpr std::uint16_t CMD_REFRESHOPTION = 1014;
inline constexpr std::uint16_t CMD_TESTVOICE = 1017;
inline constexpr std::uint16_t CMD_GET_VERSION = 1100;
inline constexpr std::uint16_t CMD_CHANGE_SPEED = 1101;
inline constexpr std::uint16_t CMD_AUTH = 1102;

// Data transfer codes of the chunked transfers. CMD_PREPARE_DATA and
// CMD_DATA also come back as reply codes.
inline constexpr std::uint16_t CMD_PREPARE_DATA = 1500;
inline constexpr std::uint16_t CMD_DATA = 1501;
inline constexpr std::uint16_t CMD_FREE_DATA = 1502;
inline constexpr std::uint16_t CMD_PREPARE_BUFFER = 1503;
inline constexpr std::uint16_t CMD_READ_BUFFER = 1504;

// Reply codes. CMD_ACK_UNKNOWN equals ZK_USHRT_MAX; the error codes after it
// count down from 65533 (65534 has no name).
inline constexpr std::uint16_t CMD_ACK_OK = 2000;
inline constexpr std::uint16_t CMD_ACK_ERROR = 2001;
inline constexpr std::uint16_t CMD_ACK_DATA = 2002;
inline constexpr std::uint16_t CMD_ACK_RETRY = 2003;
inline constexpr std::uint16_t CMD_ACK_REPEAT = 2004;
inline constexpr std::uint16_t CMD_ACK_UNAUTH = 2005;
inline constexpr std::uint16_t CMD_ACK_UNKNOWN = 65535;
inline constexpr std::uint16_t CMD_ACK_ERROR_CMD = 65533;
inline constexpr std::uint16_t CMD_ACK_ERROR_INIT = 65532;
inline constexpr std::uint16_t CMD_ACK_ERROR_DATA = 65531;

// Event flags: bits of the event mask registered with CMD_REG_EVENT.
// No flag has the value 64.
inline constexpr std::uint32_t EF_ATTLOG = 1;
inline constexpr std::uint32_t EF_FINGER = 2;
inline constexpr std::uint32_t EF_ENROLLUSER = 4;
inline constexpr std::uint32_t EF_ENROLLFINGER = 8;
inline constexpr std::uint32_t EF_BUTTON = 16;
inline constexpr std::uint32_t EF_UNLOCK = 32;
inline constexpr std::uint32_t EF_VERIFY = 128;
inline constexpr std::uint32_t EF_FPFTR = 256;
inline constexpr std::uint32_t EF_ALARM = 512;

// Privilege levels of a terminal user.
inline constexpr int USER_DEFAULT = 0;
inline constexpr int USER_ENROLLER = 2;
inline constexpr int USER_MANAGER = 6;
inline constexpr int USER_ADMIN = 14;

// Function codes of a buffered bulk read: which table the terminal reads.
inline constexpr int FCT_ATTLOG = 1;
inline constexpr int FCT_WORKCODE = 8;
inline constexpr int FCT_FINGERTMP = 2;
inline constexpr int FCT_OPLOG = 4;
inline constexpr int FCT_USER = 5;
inline constexpr int FCT_SMS = 6;
inline constexpr int FCT_UDATA = 7;

// The first two 16-bit words of every TCP top header.
inline constexpr std::uint16_t MACHINE_PREPARE_DATA_1 = 20560;  // 0x5050
inline constexpr std::uint16_t MACHINE_PREPARE_DATA_2 = 32130;  // 0x7D82

}  // namespace talvo::zk
