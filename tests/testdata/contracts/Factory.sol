// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

/// Made by a Factory: remembers its creator and keeps a running total.
contract Child {
    address public immutable creator;
    uint256 public total;

    constructor(uint256 initial) {
        creator = msg.sender;
        total = initial;
    }

    function add(uint256 amount) external returns (uint256) {
        total += amount;
        return total;
    }
}

/// Deploys Children with CREATE2 at addresses it can tell in advance, and calls them.
contract Factory {
    event Deployed(address indexed child, bytes32 salt, uint256 initial);

    function deploy(bytes32 salt, uint256 initial) external returns (address child) {
        child = address(new Child{salt: salt}(initial));
        // The machine's CREATE2 address must be the one the formula gives.
        require(child == predict(salt, initial), "child address differs from the prediction");
        emit Deployed(child, salt, initial);
    }

    /// The address deploy(salt, initial) creates: keccak256(0xff ++ factory ++ salt ++
    /// keccak256(init code))[12:], where the init code carries the constructor argument.
    function predict(bytes32 salt, uint256 initial) public view returns (address) {
        bytes32 initCodeHash = keccak256(abi.encodePacked(type(Child).creationCode, abi.encode(initial)));
        return address(uint160(uint256(keccak256(abi.encodePacked(bytes1(0xff), address(this), salt, initCodeHash)))));
    }

    function addToChild(address child, uint256 amount) external returns (uint256) {
        return Child(child).add(amount);
    }
}
