// SPDX-License-Identifier: MIT
// A minimal ERC-20 for the wallet history tests: open mint, transfer, and the Transfer
// event. No constructor state, so its runtime code works when placed anywhere with
// anvil_setCode (the Base USDC address).
pragma solidity ^0.8.20;

contract HistoryToken {
    event Transfer(address indexed from, address indexed to, uint256 value);

    mapping(address => uint256) public balanceOf;
    uint256 public totalSupply;

    function decimals() external pure returns (uint8) { return 6; }

    function mint(address to, uint256 value) external {
        totalSupply += value;
        balanceOf[to] += value;
        emit Transfer(address(0), to, value);
    }

    function transfer(address to, uint256 value) external returns (bool) {
        require(balanceOf[msg.sender] >= value, "balance");
        balanceOf[msg.sender] -= value;
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}
