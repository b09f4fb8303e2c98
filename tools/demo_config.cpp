// The XML configuration the demo writes for its built-in slave.
// Pure; main thread.
#include <cstdio>

#include "demo.h"

namespace host {

// The blocks, tags and DataType codes here mirror what demo_values() stores, so a change on either
// side needs its counterpart. FunctionCode 1 reads the coils, 3 the holding registers and 4 the
// input registers. A tag's Address is the register's own address, not an offset into the block:
// voltage_L3_abcd at 4 takes registers 4 and 5, the last two of the six that meter-voltage-abcd
// reads from 0. The two SYS tags must keep the exact interface names, because a link tag finds its
// interface by name.
std::string demo_config_xml(int port) {
    // LogLevel 4: only the driver's errors reach the terminal, so the table stays readable.
    constexpr const char* kTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<Options>
  <Drv LogLevel="4" FileLogging="0"/>
  <tcp>
    <interface Name="demo-io" IP="127.0.0.1" Port="%d" SlaveTimeout="500" PollDelay="0"/>
    <interface Name="demo-meter" IP="127.0.0.1" Port="%d" SlaveTimeout="500" PollDelay="0"/>
  </tcp>
  <modbusStr>
    <str Name="io-counter" SlaveID="1" FunctionCode="3" StartAddr="0" No="2" InterfaceName="demo-io" InterfaceType="TCP" DataType="4" Enable="1"/>
    <str Name="io-relays" SlaveID="1" FunctionCode="1" StartAddr="0" No="4" InterfaceName="demo-io" InterfaceType="TCP" DataType="1" Enable="1"/>
    <str Name="io-temperature" SlaveID="1" FunctionCode="4" StartAddr="50" No="1" InterfaceName="demo-io" InterfaceType="TCP" DataType="2" Enable="1"/>
    <str Name="meter-energy-abcd" SlaveID="1" FunctionCode="3" StartAddr="100" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="13" Enable="1"/>
    <str Name="meter-energy-cdab" SlaveID="1" FunctionCode="3" StartAddr="110" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="10" Enable="1"/>
    <str Name="meter-power-dcba" SlaveID="1" FunctionCode="3" StartAddr="120" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="8" Enable="1"/>
    <str Name="meter-voltage-abcd" SlaveID="1" FunctionCode="4" StartAddr="0" No="6" InterfaceName="demo-meter" InterfaceType="TCP" DataType="17" Enable="1"/>
    <str Name="meter-frequency-cdab" SlaveID="1" FunctionCode="4" StartAddr="10" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="14" Enable="1"/>
    <str Name="meter-current-badc" SlaveID="1" FunctionCode="4" StartAddr="20" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="15" Enable="1"/>
    <str Name="meter-current-dcba" SlaveID="1" FunctionCode="4" StartAddr="30" No="2" InterfaceName="demo-meter" InterfaceType="TCP" DataType="16" Enable="1"/>
    <str Name="SYSConfig" Enable="1"/>
  </modbusStr>
  <Tags>
    <Tag Name="counter" Type="AI" Address="0" ModbusStr="io-counter"/>
    <Tag Name="uptime_s" Type="AI" Address="1" ModbusStr="io-counter"/>
    <Tag Name="relay_1" Type="coil" Address="0" ModbusStr="io-relays"/>
    <Tag Name="relay_2" Type="coil" Address="1" ModbusStr="io-relays"/>
    <Tag Name="relay_3" Type="coil" Address="2" ModbusStr="io-relays"/>
    <Tag Name="relay_4" Type="coil" Address="3" ModbusStr="io-relays"/>
    <Tag Name="temperature_dC" Type="AI" Address="50" ModbusStr="io-temperature"/>
    <Tag Name="energy_Wh_abcd" Type="CNTS" Address="100" ModbusStr="meter-energy-abcd"/>
    <Tag Name="energy_Wh_cdab" Type="CNTS" Address="110" ModbusStr="meter-energy-cdab"/>
    <Tag Name="power_W_dcba" Type="AI" Address="120" ModbusStr="meter-power-dcba"/>
    <Tag Name="voltage_L1_abcd" Type="float" Address="0" ModbusStr="meter-voltage-abcd"/>
    <Tag Name="voltage_L2_abcd" Type="float" Address="2" ModbusStr="meter-voltage-abcd"/>
    <Tag Name="voltage_L3_abcd" Type="float" Address="4" ModbusStr="meter-voltage-abcd"/>
    <Tag Name="frequency_Hz_cdab" Type="float" Address="10" ModbusStr="meter-frequency-cdab"/>
    <Tag Name="current_A_badc" Type="float" Address="20" ModbusStr="meter-current-badc"/>
    <Tag Name="current_A_dcba" Type="float" Address="30" ModbusStr="meter-current-dcba"/>
    <Tag Name="demo-io" Type="SYS" ModbusStr="SYSConfig"/>
    <Tag Name="demo-meter" Type="SYS" ModbusStr="SYSConfig"/>
  </Tags>
</Options>
)";
    // The filled text stays well below 8192 characters. snprintf cuts anything longer and its
    // result is not looked at here, so a template that outgrows the buffer would lose its closing
    // tags and no longer parse; enlarge the buffer along with it.
    char buffer[8192];
    // The port goes in twice, once per interface, so both connect to the same slave. The arguments
    // must match the %d marks in number and order, and a literal percent sign in the template has
    // to be doubled.
    std::snprintf(buffer, sizeof buffer, kTemplate, port, port);
    // The return type turns the local array into a std::string, which copies the text before the
    // buffer goes out of scope.
    return buffer;
}

}  // namespace host
