#pragma once
// Rig files: which boards and drives a simulated rig has. An INI text, one
// section per device plus [rig]; keys are case-insensitive, ';' and '#'
// start comments, a key may repeat (fault).
//
//   [rig]
//   os            = xp | 2000 | vista | 7 | 98 | me | nt4 | 2003 | none
//   aspi          = 0 | 1          WNASPI32.DLL installed
//   aspi_adapters = 1              host adapters the manager reports
//   aspi_delay_ms = 0              >0: ASPI commands complete that much later
//   aspi_late_ms  = 6000           a timed-out ASPI command fails this much later
//   clock         = virtual | real
//   system_disk   = C              fixed system disk letter (empty: none)
//   cdrom         = D              CD-ROM letter (empty: none)
//   reenumerate_ms = 300           how long a re-tagged drive is away
//   usb_controllers = 1            USB host controllers (each with a root hub)
//   usb_connection_ex = 1          hubs answer the newer connection query
//   usb_enumerate_ms = 500         devices appear this long after being enabled
//   usb_veto = 1                   open volume handles keep a device from being disabled
//   mac = 00:1A:4D:5C:6E:7F        network adapter address (empty: no adapter)
//   time_scale    = 1              real clock: simulated ms per wall-clock ms
//
//   [NAME]        one device; type decides which keys apply
//   type       = drive | tester | sensor | combined | hub
//   letter     = E                 drive letter while attached (else first free)
//   tag        = VDDSK             INQUIRY product tag at byte 36
//   aspi       = 0:3               fixed ASPI adapter:target
//   fault      = FF:02 check once  opcode[:byte1[:byte2]] fail|check|timeout|gone [once|always] [skip=N]
//  drives:
//   chip = 0xB3, options = 0, speed = high|full, vid = 0x13FE, pid = 0x1E00,
//   vendor, product, capacity = sectors (or 128M / 4G bytes), serial, serial_len,
//   port_tag = A3, write_protect (the switch), soft_write_protect (status bit 3),
//   over_current, suspend_leak, suspend_leak_samples = 9 (the leak settles after that
//   many suspend measurements of its board), attached = 1,
//   drive_type = removable | fixed, reenumerate_ms, seed,
//   enumerates = 0 (sits in its socket but never shows up as a disk)
//  old-generation byte-bus flash (the chip code's controller firmware over a NAND):
//   flash = byte | parallel (two chips side by side on each CE, chip A first),
//   flash_ce = 1, flash_blocks = 1024 (per chip), flash_pages = 64,
//   flash_id = EC F1 10 95 44 00, flash_bad = 5, 77, 100-399 (factory-bad blocks),
//   rom_fault, ram_fault, cis_write_fails
//   device_type = disk | cdrom     INQUIRY type; cdrom addresses 2048-byte sectors
//   hub = NAME, hub_port = 1 (where it is plugged in; default a root port),
//   usb_manufacturer, usb_product (string descriptors; default vendor, product)
//  tester boards (and combined):
//   number = 15 (board number field), port0..port3 = drive names in the sockets,
//   attach_ms = 1500, detach_ms = 200, powered = 0 | 1, button = 0 | 1,
//   vid, pid, hub, hub_port (the board's own controller on the USB),
//   socket_hub_vid = 0x05E3, socket_hub_pid = 0x0605 (the hub "NAME-hub" of its sockets)
//  sensor boards (and combined):
//   id = 0..3, senses = tester name whose sockets it watches, sockets = 0x0F
//  hubs:
//   vid = 0x05E3, pid = 0x0605, ports = 4, parent = NAME (empty: a root port),
//   parent_port, controller = 0, speed = high | full, description, instance
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_target.h"

namespace sim {

class Rig;

struct IniEntry {
  std::string key;    // lower case
  std::string value;  // trimmed
  int line = 0;
};
struct IniSection {
  std::string name;  // as written
  std::vector<IniEntry> entries;
  const std::string* Find(const std::string& lowerKey) const;
};

// Parses INI text; false with a message naming the line on a syntax error.
bool ParseIni(const std::string& text, std::vector<IniSection>* out, std::string* error);

// "FF:02 check once skip=1" -> rule.
bool ParseFaultRule(const std::string& text, FaultRule* out, std::string* error);

// Builds the rig the text describes.
std::unique_ptr<Rig> BuildRig(const std::string& text, std::string* error);

}  // namespace sim
