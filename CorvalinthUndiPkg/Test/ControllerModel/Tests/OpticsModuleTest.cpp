/** @file
  Optics module identification over I2C, link state and the events that
  module and link changes raise.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

// Tests drive the module registers the way the driver does: InitI2c programs the I2C master,
// ReadModuleByte then fetches one identification byte at a time through PollStatus. Swapping
// modules and link changes go straight to the model, and the effects are read back from registers
// and from the status block in host memory.
class OpticsModuleTest : public ModelTest {
protected:
  void
  InitI2c (
    )
  {
    // The master is switched off while its settings change and on again as the last step, so it
    // starts with a complete set.
    Write (REG_I2C_ENABLE, 0);
    Write (REG_I2C_CONTROL, 0x63);
    Write (REG_I2C_TARGET, 0x50);
    Write (REG_I2C_CLOCK_HIGH, 0x258);
    Write (REG_I2C_CLOCK_LOW, 0x258);
    Write (REG_I2C_RX_THRESHOLD, 0);
    Write (REG_I2C_TX_THRESHOLD, 4);
    Write (REG_I2C_SCL_TIMEOUT, 0xFFFFFF);
    Write (REG_I2C_SDA_TIMEOUT, 0xFFFFFF);
    Write (REG_I2C_INTERRUPT_MASK, 0);
    Write (REG_I2C_ENABLE, 1);
  }

  /// At most 11 reads 100 us apart, as the driver polls the I2C status.
  bool
  PollStatus (
    uint32_t  Bit
    )
  {
    for (int Wait = 0; Wait <= 10; Wait++) {
      // Comparing with Bit itself means a mask of several bits has to be set in full before the
      // poll succeeds.
      if ((Read (REG_I2C_RAW_STATUS) & Bit) == Bit) {
        return true;
      }

      // The wait is skipped after the last read, so a failed poll costs 10 * 100 = 1000 us and not
      // 1100.
      if (Wait < 10) {
        Delay (100);
      }
    }

    return false;
  }

  /// The driver's byte read; -1 when the module did not answer.
  int
  ReadModuleByte (
    uint8_t  Offset
    )
  {
    if (!PollStatus (I2C_STATUS_TX_EMPTY)) {
      return -1;
    }

    // Offset and read command each end with a stop, so they are two separate transfers and the
    // module has to remember the offset in between.
    Write (REG_I2C_DATA_COMMAND, Offset | I2C_DATA_STOP);
    Write (REG_I2C_DATA_COMMAND, I2C_DATA_READ | I2C_DATA_STOP);
    if (!PollStatus (I2C_STATUS_RX_READY)) {
      return -1;
    }

    // The mask limits the result to 0 to 255, so a data byte of 0xFF comes back as 255 and cannot
    // be mistaken for -1.
    return (int)(Read (REG_I2C_DATA_COMMAND) & 0xFF);
  }
};

TEST_F (OpticsModuleTest, IdentificationBytesDescribeEachModuleKind) {
  struct Case {
    ModuleKind    Kind;
    int           Identifier, TenGig, Ethernet, Cable, CableCompliance;
  };
  // Several kinds differ in a single byte. Qsfp carries the same 0x10 in byte 3 as Sr and is told
  // apart by byte 0; the two active cables differ in byte 60 alone.
  const Case  Cases[] = {
    { ModuleKind::PassiveDirectAttach,      3,    0,    0,    0x04, 0    },
    { ModuleKind::ActiveDirectAttach,       3,    0,    0,    0x08, 0x04 },
    { ModuleKind::ActiveDirectAttachNoCompliance, 3,    0,    0,    0x08, 0    },
    { ModuleKind::Sr,                       3,    0x10, 0,    0,    0    },
    { ModuleKind::Lr,                       3,    0x20, 0,    0,    0    },
    { ModuleKind::DualRateSr,               3,    0x10, 0x01, 0,    0    },
    { ModuleKind::Base1000T,                3,    0,    0x08, 0,    0    },
    { ModuleKind::Sx,                       3,    0,    0x01, 0,    0    },
    { ModuleKind::Lx,                       3,    0,    0x02, 0,    0    },
    { ModuleKind::UnsupportedSfp,           3,    0,    0x04, 0,    0    },
    { ModuleKind::Qsfp,                     0x0D, 0x10, 0,    0,    0    },
  };

  Start ();
  for (const Case &Each : Cases) {
    SCOPED_TRACE ((int)Each.Kind);
    Model->PlugModule (Each.Kind);
    InitI2c ();

    EXPECT_EQ (ReadModuleByte (0), Each.Identifier);
    EXPECT_EQ (ReadModuleByte (6), Each.Ethernet);
    EXPECT_EQ (ReadModuleByte (3), Each.TenGig);
    EXPECT_EQ (ReadModuleByte (8), Each.Cable);
    EXPECT_EQ (ReadModuleByte (60), Each.CableCompliance);
    // Bytes 37 to 39 are the vendor's OUI, expected to be the same for all kinds in the table.
    EXPECT_EQ (ReadModuleByte (37), 0x00);
    EXPECT_EQ (ReadModuleByte (38), 0x1B);
    EXPECT_EQ (ReadModuleByte (39), 0x21);
  }
}

TEST_F (OpticsModuleTest, ByteArrivesOneByteTimeAfterTheReadCommand) {
  Start ();
  InitI2c ();
  Write (REG_I2C_DATA_COMMAND, 3 | I2C_DATA_STOP);
  Write (REG_I2C_DATA_COMMAND, I2C_DATA_READ | I2C_DATA_STOP);

  EXPECT_EQ (Read (REG_I2C_RAW_STATUS), 0u);
  // Two commands were queued, the offset and the read, so two byte times have to pass before the
  // result is there.
  Delay (2 * Config.I2cByteUs);
  EXPECT_EQ (Read (REG_I2C_RAW_STATUS), I2C_STATUS_TX_EMPTY | I2C_STATUS_RX_READY);
  EXPECT_EQ (Read (REG_I2C_DATA_COMMAND), 0x10u);
  // Reading the data register consumes the byte: the ready bit falls while the transmit side stays
  // empty.
  EXPECT_EQ (Read (REG_I2C_RAW_STATUS), I2C_STATUS_TX_EMPTY);
}

TEST_F (OpticsModuleTest, SilentModulesNeverRaiseTheReceivedByteBit) {
  Config.Module = ModuleKind::Absent;
  Start ();
  InitI2c ();
  EXPECT_EQ (ReadModuleByte (0), -1);

  Model->PlugModule (ModuleKind::Sr);
  Model->SetModuleAnswers (false);
  EXPECT_EQ (ReadModuleByte (0), -1);

  Model->SetModuleAnswers (true);
  Model->SetModuleUnreadableByte (38);
  // The bytes on both sides of the unreadable one still arrive, so a read that timed out must not
  // disturb the next.
  EXPECT_EQ (ReadModuleByte (37), 0x00);
  EXPECT_EQ (ReadModuleByte (38), -1);
  EXPECT_EQ (ReadModuleByte (39), 0x21);
}

TEST_F (OpticsModuleTest, UnconfiguredMasterIsNeverReady) {
  Start ();
  EXPECT_EQ (ReadModuleByte (0), -1);

  InitI2c ();
  // The identification bytes answer at target 0x50, so a master that is fully set up but aimed at
  // 0x51 also ends in -1.
  Write (REG_I2C_TARGET, 0x51);
  EXPECT_EQ (ReadModuleByte (0), -1);
}

TEST_F (OpticsModuleTest, PortStatusCarriesLinkSpeedAndLanPort) {
  struct Case {
    ModuleKind    Kind;
    LinkSpeed     Speed;
    bool          Up;
    uint8_t       Port;
    uint32_t      Status;
  };
  // Status is a sum of fields: 0x109 is port 1 (0x100), 100M (0x008) and link up (0x001). A link
  // without a reported speed leaves just 0x001, and an absent module gives 0 although LinkUp is
  // true.
  const Case  Cases[] = {
    { ModuleKind::Sr,        LinkSpeed::FromModule, true,  0, 0x003 },
    { ModuleKind::Sx,        LinkSpeed::FromModule, true,  0, 0x005 },
    { ModuleKind::Sr,        LinkSpeed::Speed100M,  true,  1, 0x109 },
    { ModuleKind::Sr,        LinkSpeed::Unreported, true,  0, 0x001 },
    { ModuleKind::Sr,        LinkSpeed::FromModule, false, 1, 0x100 },
    { ModuleKind::Absent,    LinkSpeed::FromModule, true,  0, 0x000 },
  };

  // Config is filled in before Start, which runs again for each row.
  for (const Case &Each : Cases) {
    Config.Module  = Each.Kind;
    Config.Speed   = Each.Speed;
    Config.LinkUp  = Each.Up;
    Config.LanPort = Each.Port;
    Start ();
    EXPECT_EQ (Read (REG_PORT_STATUS), Each.Status) << (int)Each.Kind << " port " << (int)Each.Port;
  }
}

TEST_F (OpticsModuleTest, ModuleSwapAndLinkChangesRaiseCausesAndStatusBlockBits) {
  Start ();
  const uint32_t  Block = 0x100;
  Write (REG_STATUS_BLOCK_LOW, (uint32_t)(FakePlatform::DEVICE_BASE + Block));
  Write (REG_STATUS_BLOCK_HIGH, (uint32_t)(FakePlatform::DEVICE_BASE >> 32));

  Model->PlugModule (ModuleKind::Absent);
  EXPECT_EQ (Platform.Read32 (Block + 4), STATUS_WORD1_MODULE | STATUS_WORD1_LINK_CHANGE);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_OTHER);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_OTHER) << "reading acknowledges nothing";
  Write (REG_QUEUE_CAUSE_ACK, CAUSE_QUEUE);
  // The other cause stays pending until both event bits are acknowledged, the module bit here and
  // the link bit below.
  Write (REG_OTHER_CAUSE_ACK, STATUS_WORD1_MODULE);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_OTHER) << "the link change is still unacknowledged";
  Write (REG_OTHER_CAUSE_ACK, STATUS_WORD1_LINK_CHANGE);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), 0u);
  EXPECT_EQ (Read (REG_PORT_STATUS) & PORT_STATUS_LINK_UP, 0u);

  Platform.Write32 (Block + 4, 0);
  Model->SetLinkFlapping (2000, 1000);
  Model->PlugModule (ModuleKind::Lr);
  // Cleared again after plugging, so that the bit checked at the end comes from the flapping link
  // and not from the new module.
  Platform.Write32 (Block + 4, 0);
  std::vector<uint32_t>  Seen;
  for (int Step = 0; Step < 6; Step++) {
    Delay (500);
    Seen.push_back (Read (REG_PORT_STATUS) & PORT_STATUS_LINK_UP);
  }

  // Samples fall at 500, 1000, 1500, 2000, 2500 and 3000 us. With 2000 us up and 1000 us down,
  // those at 2000 and 2500 see no link and the one at 3000 sees it again.
  EXPECT_EQ (Seen, (std::vector<uint32_t>{ 1, 1, 1, 0, 0, 1 }));
  EXPECT_EQ (Platform.Read32 (Block + 4), STATUS_WORD1_LINK_CHANGE);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_OTHER);
}

}  // namespace TarnModelTest
