// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

/// Each way a call can fail, beside one that succeeds.
contract Reverter {
    error Unauthorized(address caller, uint256 needed);

    uint256 public calls;

    function succeed() external returns (uint256) {
        calls += 1;
        return calls;
    }

    function failWithReason() external pure {
        revert("something went wrong");
    }

    function requirePositive(int256 value) external pure returns (int256) {
        require(value > 0, "value must be positive");
        return value;
    }

    function failWithCustomError(uint256 needed) external view {
        revert Unauthorized(msg.sender, needed);
    }

    /// Panics with code 0x12 when divisor is zero.
    function divide(uint256 dividend, uint256 divisor) external pure returns (uint256) {
        return dividend / divisor;
    }

    /// Panics with code 0x01.
    function failAssert() external pure {
        assert(false);
    }

    function failWithoutReason() external pure {
        revert();
    }
}
