// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

/// A stored number that anyone may change; every change is logged.
contract Counter {
    uint256 public number;

    event NumberChanged(address indexed by, uint256 oldValue, uint256 newValue);

    function increment() external {
        _set(number + 1);
    }

    function set(uint256 value) external {
        _set(value);
    }

    function _set(uint256 value) private {
        emit NumberChanged(msg.sender, number, value);
        number = value;
    }
}
