// Moves one HTTP message (request or response) from a source to a destination connection.
#pragma once
