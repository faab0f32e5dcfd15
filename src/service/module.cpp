// Module service.
